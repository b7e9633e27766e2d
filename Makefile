# make run   - install what is missing, build for Linux, scan this machine into ./out
# make test  - install what is missing, build all configurations, run every test
# make fuzz  - install what is missing, build the fuzz targets, run each for FUZZ_SECONDS
.PHONY: deps run test fuzz

FUZZ_SECONDS ?= 60

deps:
	@scripts/install-deps.sh

run: deps
	cmake --preset native >/dev/null
	cmake --build --preset native --target vatreluxino
	mkdir -p out
	./build/native/vatreluxino --output out

test: deps
	scripts/test.sh

fuzz: deps
	scripts/fuzz.sh $(FUZZ_SECONDS)
