# make run          - install what the Linux build needs, build for Linux, scan this machine into ./out
# make test         - install what is missing, build every configuration, run every test
# make package      - the Windows zip and the Linux tarball with SHA256SUMS, in out/packages
#                     (signed with SIGN_CERTIFICATE=... SIGN_KEY=..., see scripts/sign.sh)
# make reproducible - build the packages twice from this commit and compare them byte for byte
# make bench        - install what is missing, build the Linux and Windows programs, the case
#                     service and the console's pages, measure, print the tables
# make fuzz         - install what is missing, build the fuzz targets, run each for FUZZ_SECONDS
# make serve        - install what is missing, build the case service, the console's and customer's
#                     pages and the agent for this service (out/downloads), start the intake with
#                     /diagnostico and /descargas on https://localhost:8443, the console on
#                     https://localhost:8444 and the redirect from http://localhost:8080
# Each target installs only the package groups it uses (scripts/install-deps.sh).
.PHONY: deps run test package reproducible bench fuzz serve

DEPS = scripts/install-deps.sh

# Everything any target uses.
deps:
	@$(DEPS) linux linux-tests windows wine fuzz sign viewer service

# make viewer - install what is missing, build the report viewer into build/viewer/page
.PHONY: viewer-deps viewer viewer-bench
viewer-deps:
	@$(DEPS) viewer

viewer: viewer-deps
	scripts/build-viewer.sh

# make viewer-bench - the viewer's weight and its time from drop to findings, printed
viewer-bench: viewer-deps viewer
	/usr/bin/python3 bench/viewer_bench.py

FUZZ_SECONDS ?= 60
fuzz:
	@$(DEPS) linux fuzz service
	scripts/fuzz.sh $(FUZZ_SECONDS)

serve:
	@$(DEPS) linux windows service viewer $(if $(SIGN_CERTIFICATE)$(SIGN_KEY),sign)
	scripts/serve.sh

run:
	@$(DEPS) linux
	cmake --preset native >/dev/null
	cmake --build --preset native --target vatreluxino
	mkdir -p out
	./build/native/vatreluxino --output out

test:
	@$(DEPS) linux linux-tests windows wine fuzz sign viewer service
	scripts/test.sh

package: viewer-deps
	@$(DEPS) linux windows $(if $(SIGN_CERTIFICATE)$(SIGN_KEY),sign)
	scripts/package.sh

reproducible: viewer-deps
	@$(DEPS) linux windows
	scripts/reproducible.sh

bench:
	@$(DEPS) linux linux-tests windows service viewer
	cmake --preset native >/dev/null
	cmake --build --preset native --target vatreluxino test_worker bench_runner vatreluxino-cases post_load
	cmake --preset windows >/dev/null
	cmake --build --preset windows --target vatreluxino
	python3 bench/bench.py
	python3 bench/service_bench.py
	python3 bench/webhook_bench.py
	scripts/build-viewer.sh
	/usr/bin/python3 bench/console_bench.py
