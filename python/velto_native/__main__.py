"""`python -m velto_native`: the main job (see velto_native.cli)."""

import sys

from velto_native.cli import main

if __name__ == "__main__":
    sys.exit(main())
