# Thin front for the CMake presets: x64 (native), i386 (32-bit, run through
# qemu-i386 where the kernel needs it), asan (x86-64 with ASan and UBSan) and
# tsan (x86-64 with ThreadSanitizer, the runtime and its threaded tests only).
# `make test` builds all four and runs their tests; scripts/test.sh first
# installs what is missing. `make programs` builds only the two programs,
# optimised (presets programs-x64 and programs-i386).
PRESETS := x64 i386 asan tsan

.PHONY: all test programs run bench bench-widths clean

all: $(addprefix build-,$(PRESETS))

define preset_rules
.PHONY: configure-$(1) build-$(1) test-$(1)
configure-$(1):
	test -f build/$(1)/CMakeCache.txt || cmake --preset $(1)
build-$(1): configure-$(1)
	cmake --build --preset $(1)
test-$(1): build-$(1)
	ctest --preset $(1)
endef
$(foreach p,$(PRESETS),$(eval $(call preset_rules,$(p))))

test: test-x64 test-i386 test-asan test-tsan

# consoledemo runs at 64 bits, argreport at 32 bits; their builds hold nothing
# else (no tests, benchmarks, fuzz replays or examples).
PROGRAM_PRESETS := programs-x64 programs-i386

define program_rules
.PHONY: build-$(1)
build-$(1):
	test -f build/$(1)/CMakeCache.txt || cmake --preset $(1)
	cmake --build --preset $(1)
endef
$(foreach p,$(PROGRAM_PRESETS),$(eval $(call program_rules,$(p))))

programs: $(addprefix build-,$(PROGRAM_PRESETS))

run: programs
	bash scripts/run-programs.sh

# Benchmarks against ICU, iconv, GLib and the C++ library (x86-64, Release,
# build/bench); each binary prints its ratio table and targets.
bench:
	cmake --preset bench
	cmake --build --preset bench --target run_benchmarks

# The text kernels at 32 bits against the same kernels at 64 bits (needs a
# kernel that starts i386 programs natively; the script says so otherwise).
bench-widths:
	cmake --preset bench
	cmake --build --preset bench --target text_widths
	cmake --preset bench-i386
	cmake --build --preset bench-i386 --target text_widths
	python3 bench/text_widths.py build/bench/bench/text_widths build/bench-i386/bench/text_widths

clean:
	rm -rf build
