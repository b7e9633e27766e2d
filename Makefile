# make run   - install what is missing, build for Linux, scan this machine into ./out
# make test  - install what is missing, build all three configurations, run every test
.PHONY: deps run test

deps:
	@scripts/install-deps.sh

# make fuzz  - install what is missing, build the fuzz targets, run each for FUZZ_SECONDS
.PHONY: fuzz
FUZZ_SECONDS ?= 60
fuzz: deps
	scripts/fuzz.sh $(FUZZ_SECONDS)

run: deps
	cmake --preset native >/dev/null
	cmake --build --preset native --target vatreluxino
	mkdir -p out
	./build/native/vatreluxino --output out

test: deps
	scripts/test.sh
