# Front door. All logic lives in tools/ and CMake; these targets only chain them.
.PHONY: setup run test node release asan arm64 bench clean

setup:
	bash tools/setup.sh

# The desktop program embeds both node builds, so the arm64 node is built first.
release: setup
	bash tools/page.sh build
	cmake --preset arm64 && cmake --build --preset arm64
	cmake --preset release && cmake --build --preset release

node: setup
	cmake --preset release && cmake --build --preset release --target quilban-group-node

run: release
	bash tools/run.sh

test: setup
	bash tools/test.sh

bench: release
	bash bench/run.sh

clean:
	rm -rf build
