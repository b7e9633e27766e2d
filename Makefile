# make run   - install what is missing, build for Linux, scan this machine into ./out
# make test  - install what is missing, build all three configurations, run every test
.PHONY: deps run test

deps:
	@scripts/install-deps.sh

run: deps
	cmake --preset native >/dev/null
	cmake --build --preset native --target vatreluxino
	mkdir -p out
	./build/native/vatreluxino --output out

test: deps
	scripts/test.sh
