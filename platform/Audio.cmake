# Audio input over ALSA.
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
find_package(Threads REQUIRED)
target_sources(kel_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/wave_in_alsa.cpp)
target_link_libraries(kel_core PUBLIC PkgConfig::ALSA Threads::Threads)
