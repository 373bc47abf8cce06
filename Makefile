# Two commands do all the set-up on a fresh Debian 12 machine:
#   make run    installs what is missing, builds, and runs the main job (a
#               transcode through the engine; make run ARGS="..." runs
#               mediora-transcode with any command line)
#   make test   installs what is missing, builds with sanitizers, and runs every test
#               (the comparison suites once more against the optimised build), with
#               the numbers of a German locale (decimal comma) that scripts/run-tests
#               makes in the build folder
# Both install Debian packages with apt-get when they are missing (run as root).

JOBS ?= $(shell nproc)
RELEASE_DIR ?= build/release
TEST_DIR ?= build/test

PACKAGES := cmake ninja-build g++ pkg-config ccache ffmpeg \
  libavcodec-dev libavformat-dev libavutil-dev libavfilter-dev libavdevice-dev \
  libswscale-dev libswresample-dev libsdl2-dev libsoundtouch-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libx11-dev libxext-dev libxfixes-dev libasound2-dev xvfb xauth qt6-base-dev openbox \
  locales

.PHONY: deps run test test-compare-release bench tsan stress clean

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

test: deps $(TEST_DIR)/build.ninja $(RELEASE_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	JOBS=$(JOBS) ./scripts/run-tests $(TEST_DIR)
	$(MAKE) --no-print-directory test-compare-release

# The suites that run the transcoder beside the reference tool, once more
# against the optimised build's transcoder: memory the sanitizers fill with
# a fixed byte holds whatever was there before in that build.
test-compare-release: $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target mediora-transcode
	MEDIORA_TRANSCODE=$(abspath $(RELEASE_DIR))/demos/mediora-transcode JOBS=$(JOBS) ./scripts/run-tests $(TEST_DIR) -L compare

# The seeded random-control suites (tests/*/*random_control_test.cpp),
# longer than in make test: SEEDS seeds from 1 on, SECONDS seconds each; in
# the sanitizer build, then in an optimised build of those suites alone.
SEEDS ?= 20
SECONDS ?= 60
STRESS_RELEASE_DIR ?= build/stress-release
$(STRESS_RELEASE_DIR)/build.ninja:
	cmake -S . -B $(STRESS_RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

stress: deps $(TEST_DIR)/build.ninja $(STRESS_RELEASE_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	./scripts/run-stress $(TEST_DIR) $(SEEDS) $(SECONDS)
	cmake --build $(STRESS_RELEASE_DIR) -j $(JOBS) --target random_control_suites
	./scripts/run-stress $(STRESS_RELEASE_DIR) $(SEEDS) $(SECONDS)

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
