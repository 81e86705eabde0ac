# Fuzz targets of the tool's parsers and the inputs it reads from the
# camera: the command line, the compatibility gate's inputs, the /proc
# texts, the partition records in the environment and upfw-pack's input.
# Each keeps a seed corpus in corpus/<target>/.
upfw_fuzz(fuzz_options fuzz_options.cpp LIBS upfw_cli)
upfw_fuzz(fuzz_gate fuzz_gate.cpp LIBS upfw_compat)
upfw_fuzz(fuzz_proc fuzz_proc.cpp LIBS upfw_upgrade upfw_bank)
upfw_fuzz(fuzz_records fuzz_records.cpp LIBS upfw_cli)
upfw_fuzz(fuzz_pack fuzz_pack.cpp LIBS upfw_pack_lib)

# The harnesses themselves (cutting inputs into words, writing camera files)
# are built without coverage, and optimised: their branches say nothing
# about the tool and would only add features for libFuzzer to keep track of
# on every run, and unoptimised harness code under the sanitizers cost more
# per input than the parsers it feeds.
set_source_files_properties(fuzz_options.cpp fuzz_gate.cpp fuzz_proc.cpp fuzz_records.cpp fuzz_pack.cpp
  PROPERTIES COMPILE_OPTIONS "-O2;-fno-sanitize-coverage=inline-8bit-counters,trace-cmp,pc-table,indirect-calls")
