# The two commands of the README. Both install what is missing, then build the release preset.
PRESET ?= release

.PHONY: run test build deps clean
deps:
	scripts/install-deps

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

run: build
	exec build/$(PRESET)/conservation

test: build
	ctest --preset $(PRESET)

clean:
	rm -rf build
