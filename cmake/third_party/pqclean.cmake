# ML-DSA-65 and ML-KEM-768 from the PQClean sources that scripts/bootstrap fetches.
# Both folders ship an api.h, so callers include them by full path from the PQClean root.

set(PQCLEAN_DIR "${TALVORIN_THIRD_PARTY_DIR}/pqclean/deps/PQClean")
if(NOT EXISTS "${PQCLEAN_DIR}/common/fips202.c")
  message(FATAL_ERROR "PQClean sources are missing from ${PQCLEAN_DIR}: run scripts/bootstrap first.")
endif()

add_library(pqclean_common STATIC
  "${PQCLEAN_DIR}/common/fips202.c"
  "${PQCLEAN_DIR}/common/randombytes.c")
target_include_directories(pqclean_common SYSTEM PUBLIC "${PQCLEAN_DIR}/common")
target_include_directories(pqclean_common SYSTEM INTERFACE "${PQCLEAN_DIR}")
target_compile_options(pqclean_common PRIVATE -w)

function(_talvorin_pqclean_scheme target folder)
  file(GLOB sources CONFIGURE_DEPENDS "${PQCLEAN_DIR}/${folder}/clean/*.c")
  add_library(${target} STATIC ${sources})
  target_link_libraries(${target} PUBLIC pqclean_common)
  target_compile_options(${target} PRIVATE -w)
  set_target_properties(${target} PROPERTIES C_VISIBILITY_PRESET hidden)
endfunction()

_talvorin_pqclean_scheme(pqclean_mldsa65 crypto_sign/ml-dsa-65)
_talvorin_pqclean_scheme(pqclean_mlkem768 crypto_kem/ml-kem-768)
file(READ "${TALVORIN_THIRD_PARTY_DIR}/pqclean/package.json" pqclean_package)
string(JSON pqclean_version GET "${pqclean_package}" version)
talvorin_licence(pqclean_common NAME "PQClean (ML-DSA-65, ML-KEM-768)" VERSION "${pqclean_version}"
  LICENCE "Public domain (CC0-1.0), its package MIT"
  FILES "${PQCLEAN_DIR}/crypto_sign/ml-dsa-65/clean/LICENSE" "${PQCLEAN_DIR}/crypto_kem/ml-kem-768/clean/LICENSE"
        "${TALVORIN_THIRD_PARTY_DIR}/pqclean/LICENSE")
