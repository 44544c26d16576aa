# Front door. All logic lives in tools/ and CMake; these targets only chain them.
.PHONY: setup run test node release asan arm64 bench clean

setup:
	bash tools/setup.sh

release: setup
	bash tools/page.sh build
	cmake --preset release && cmake --build --preset release

node: release

run: release
	bash tools/run.sh

test: setup
	bash tools/test.sh

bench: release
	bash bench/run.sh

clean:
	rm -rf build
