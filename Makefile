# Entry points; see README.md.
.PHONY: all deps build test test-default test-asan run format clean

all: build

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default

# Every test, in the optimised build and under the sanitizers.
test: test-default test-asan

test-default: deps
	cmake --preset default
	cmake --build --preset default
	ctest --preset default

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

run:
	@echo "The simulated converter is not built yet; 'make run' will start it." >&2
	@exit 1

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
