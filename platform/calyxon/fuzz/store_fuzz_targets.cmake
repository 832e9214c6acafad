# The sample store's fuzz targets; included from this folder's CMakeLists.txt
# when HALVORK_FUZZ is on. Seeds: tests/fixtures/fuzz/<target name>/.
halvork_fuzz_target(fuzz_store_telvar ${CMAKE_CURRENT_LIST_DIR}/store_telvar_fuzz.cpp DEPS hv_calyxon)
halvork_fuzz_target(fuzz_store_binary_format ${CMAKE_CURRENT_LIST_DIR}/store_binary_format_fuzz.cpp DEPS hv_calyxon)
