# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_GEN := -G Ninja

.PHONY: all deps build run test test-build test-logic fuzz bench install format clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD)/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWF_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)/release -j $(JOBS)

# Starts the client in the folder Wrenfield of the user's home, on a virtual display when there
# is no display.
run: build
	@bash scripts/run-client.sh $(abspath $(BUILD)/release/app/wrenfield)

test: deps test-build test-logic fuzz

test-build:
	@cmake -S . -B $(BUILD)/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DWF_SANITIZE=ON -DWF_WERROR=ON >/dev/null
	@cmake --build $(BUILD)/test -j $(JOBS)
	@cd $(BUILD)/test && ctest --output-on-failure -j $(JOBS) --timeout 600

# The logic alone, without Qt: nothing may slip a Qt dependency into it.
test-logic:
	@cmake -S . -B $(BUILD)/logic $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DWF_WITH_QT=OFF -DWF_WERROR=ON >/dev/null
	@cmake --build $(BUILD)/logic -j $(JOBS)
	@cd $(BUILD)/logic && ctest --output-on-failure -j $(JOBS) --timeout 600

FUZZ_SECONDS ?= 60
fuzz:
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DWF_WITH_QT=OFF -DWF_TESTS=OFF -DWF_FUZZ=ON -DWF_WERROR=ON >/dev/null
	@cmake --build $(BUILD)/fuzz -j $(JOBS)
	@bash scripts/run-fuzzers.sh $(BUILD)/fuzz/fuzz $(FUZZ_SECONDS)

bench: deps
	@cmake -S . -B $(BUILD)/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DWF_TESTS=OFF -DWF_WITH_QT=ON -DWF_BENCH=ON >/dev/null
	@cmake --build $(BUILD)/bench -j $(JOBS)
	@bash bench/run.sh $(BUILD)/bench/bench

install: build
	@cmake --install $(BUILD)/release $(if $(PREFIX),--prefix $(PREFIX),)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf $(BUILD)
