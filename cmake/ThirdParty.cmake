# Libraries built from the sources that scripts/bootstrap fetches into third_party/.

find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)

set(SQLCIPHER_DIR "${TALVORIN_THIRD_PARTY_DIR}/sqlcipher/deps/sqlcipher-amalgamation")
if(NOT EXISTS "${SQLCIPHER_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLCipher sources are missing from ${SQLCIPHER_DIR}: run scripts/bootstrap first.")
endif()

# Memory locking stays compiled in (no OMIT_MEMLOCK): SQLCipher's private heap, where it keeps
# keys, is locked once when the library starts. Locking every other allocation
# (cipher_memory_security) stays off; vault/open.hpp says why.
add_library(sqlcipher STATIC "${SQLCIPHER_DIR}/sqlite3.c")
target_include_directories(sqlcipher SYSTEM PUBLIC "${SQLCIPHER_DIR}")
target_compile_definitions(sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE
    SQLITE_EXTRA_INIT=sqlcipher_extra_init
    SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
    SQLCIPHER_CRYPTO_OPENSSL
    SQLITE_THREADSAFE=1
    SQLITE_TEMP_STORE=2
    SQLITE_ENABLE_FTS5
    SQLITE_ENABLE_DBPAGE_VTAB
    SQLITE_SECURE_DELETE
    HAVE_USLEEP=1
    _GNU_SOURCE)
# The page table lets a backup's pages be read once through the pager, which stops at the first
# that fails to authenticate; it is direct-only, so no schema, trigger or view can reach it.
# Hidden so the web view keeps the system libsqlite3 for its own storage.
set_target_properties(sqlcipher PROPERTIES C_VISIBILITY_PRESET hidden)
# The amalgamation uses uint64_t before including <stdint.h>.
target_compile_options(sqlcipher PRIVATE -w -include stdint.h)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
file(STRINGS "${SQLCIPHER_DIR}/sqlite3.c" sqlcipher_version REGEX "^#define CIPHER_VERSION_NUMBER " LIMIT_COUNT 1)
string(REGEX REPLACE ".* " "" sqlcipher_version "${sqlcipher_version}")
talvorin_licence(sqlcipher NAME "SQLCipher (SQLite)" VERSION "${sqlcipher_version}"
  LICENCE "BSD-3-Clause, SQLite in the public domain" FILES "${TALVORIN_THIRD_PARTY_DIR}/sqlcipher/LICENSE")

# Further fetched sources register their targets from cmake/third_party/*.cmake.
file(GLOB _third_party_modules CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/third_party/*.cmake")
list(SORT _third_party_modules)
foreach(module IN LISTS _third_party_modules)
  include("${module}")
endforeach()
