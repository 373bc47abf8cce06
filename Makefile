# Two commands do all the set-up on a fresh Debian 12 machine:
#   make run    installs what is missing, builds, and runs the main job (a
#               transcode through the engine; make run ARGS="..." runs
#               mediora-transcode with any command line)
#   make test   installs what is missing, builds with sanitizers, and runs every test
# Both install Debian packages with apt-get when they are missing (run as root).

JOBS ?= $(shell nproc)
RELEASE_DIR ?= build/release
TEST_DIR ?= build/test

PACKAGES := cmake ninja-build g++ pkg-config ccache ffmpeg \
  libavcodec-dev libavformat-dev libavutil-dev libavfilter-dev libavdevice-dev \
  libswscale-dev libswresample-dev libsdl2-dev libsoundtouch-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libx11-dev libxext-dev libxfixes-dev libasound2-dev xvfb xauth qt6-base-dev

.PHONY: deps run test bench tsan clean

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing: $$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEDIORA_TESTS=OFF

run: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	./scripts/run-main-job $(RELEASE_DIR) $(ARGS)

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMEDIORA_SANITIZE=ON

test: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	JOBS=$(JOBS) ./scripts/run-tests $(TEST_DIR)

# Benchmarks (optimised build).
bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMEDIORA_TESTS=OFF -DMEDIORA_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	./scripts/run-bench build/bench

# The threaded suites under ThreadSanitizer.
tsan: deps
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMEDIORA_TSAN=ON
	cmake --build build/tsan -j $(JOBS) --target tsan_suites
	./scripts/run-tsan build/tsan

clean:
	rm -rf build
