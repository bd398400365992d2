# The two commands of the README. Both install what is missing, then build the release preset.
PRESET ?= release

.PHONY: run test build deps clean image test-deploy
deps:
	scripts/install-deps

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

run: build
	exec build/$(PRESET)/conservation

# The same service, offline: against the mock upstream serving demo/data (demo/run.sh).
.PHONY: demo
demo: build
	demo/run.sh build/$(PRESET)

test: build
	ctest --preset $(PRESET)

# The container image (deploy/image/build.sh), from the release build: localhost/conservation:latest.
image: build
	scripts/install-deps --deploy
	BINARY=build/$(PRESET)/conservation deploy/image/build.sh

# The checks of the deployment pieces under deploy/ (tests/deploy/run.sh), on the release build.
test-deploy:
	scripts/install-deps --deploy
	$(MAKE) build
	BINARY=build/$(PRESET)/conservation tests/deploy/run.sh

clean:
	rm -rf build
