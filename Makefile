# The README's commands. Each installs what it needs first.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The sanitizer builds use Clang: it compiles them about 40 % faster than GCC, which the plain build keeps.
SANITIZE_COMPILERS ?= -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

.PHONY: all deps dev-deps configure build test bench run format sanitize sanitize-thread clean

all: build

# What building and running the program need.
deps:
	bash scripts/install-deps.sh

# That, and what the tests and benchmarks need.
dev-deps:
	bash scripts/install-deps.sh --dev

# The tests build without optimisation: it compiles about twice as fast, which keeps CI short on small machines.
configure: dev-deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVORIN_WERROR=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: dev-deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVORIN_WERROR=ON -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	bash bench/run.sh build-bench

# A user's build: a newer compiler's new warning must not stop it, so warnings stay warnings here (said explicitly, since
# an older build-run folder may have cached the developers' setting).
run: deps
	cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORIN_WERROR=OFF -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build build-run -j $(JOBS) --target halvorin
	build-run/src/app/halvorin

sanitize: dev-deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVORIN_WERROR=ON $(SANITIZE_COMPILERS) \
		-DHALVORIN_SANITIZE="address;undefined" $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

sanitize-thread: dev-deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVORIN_WERROR=ON $(SANITIZE_COMPILERS) \
		-DHALVORIN_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 $(TSAN_OPTIONS)" ctest --output-on-failure -j $(JOBS) --timeout 600

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) build-tsan build-bench build-run .cache/fake-cloud-npm
