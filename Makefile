# Every target creates the virtual environment from CPython 3.13 and installs
# the package into it first, so each one works from a fresh clone.
VENV := .venv
PY := $(VENV)/bin/python
BUILD_DEPS := scikit-build-core==1.2.0 pybind11==3.1.0
OUT ?= demo-output
ARGS ?=

.PHONY: venv install demo test bench lint clean system-tools

$(VENV)/.created:
	"$$(scripts/find-python313)" -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet $(BUILD_DEPS) cmake ninja
	touch $@

venv: $(VENV)/.created

# The extension is rebuilt incrementally (build/ keeps the CMake tree).
install: venv
	$(PY) -m pip install --quiet --no-build-isolation -C cmake.define.VELTO_BUILD_TESTING=ON ".[test,demo]"

demo: install
	$(PY) -m velto_native --out $(OUT) $(ARGS)

test: install
	$(PY) -m pytest $(ARGS)

bench: install
	$(PY) bench/bench.py $(ARGS)

lint: venv
	$(PY) -m pip install --quiet ruff==0.17.7 clang-format==23.1.5
	$(PY) -m ruff check python tests oracles bench examples
	$(PY) -m ruff format --check python tests oracles bench examples
	$(VENV)/bin/clang-format --dry-run --Werror src/*/*.cpp src/*/*.hpp tests/native/*.cpp

# Debian packages the checks of .ci/run need besides GCC: valgrind
# (scripts/sanitize.sh) and clang (scripts/clang-check.sh). Installs only what is
# missing, with apt-get, so it needs root (as CI has).
system-tools:
	@missing=""; \
	command -v valgrind >/dev/null 2>&1 || missing="$$missing valgrind"; \
	command -v clang++ >/dev/null 2>&1 || missing="$$missing clang"; \
	if [ -n "$$missing" ]; then \
		echo "installing:$$missing"; \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

clean:
	rm -rf build $(VENV) $(OUT)
