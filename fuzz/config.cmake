# The configuration readers: "Waveq_config" text, a NUL byte, then the
# administration file text. Seeds: fuzz/seeds/config_fuzz.
wq_add_fuzzer(config_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/config_fuzz.cpp)
