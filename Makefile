# make run   - install what is missing, build for Linux, scan this machine into ./out
# make test  - install what is missing, build all three configurations, run every test
# make bench - install what is missing, build the Linux and Windows programs, measure, print a table
.PHONY: deps run test bench

deps:
	@scripts/install-deps.sh

run: deps
	cmake --preset native >/dev/null
	cmake --build --preset native --target vatreluxino
	mkdir -p out
	./build/native/vatreluxino --output out

test: deps
	scripts/test.sh

bench: deps
	cmake --preset native >/dev/null
	cmake --build --preset native --target vatreluxino test_worker bench_runner
	cmake --preset windows >/dev/null
	cmake --build --preset windows --target vatreluxino
	python3 bench/bench.py
