# Win32 backends of the platform layer: files, streams and the local time of the system's core
# library, text in the ANSI code page, HTTP over WinINet and audio input over the wave-input API.
target_sources(kel_core PRIVATE text_win32.cpp files_win32.cpp stream_win32.cpp clock_win32.cpp
                                http_wininet.cpp wave_in_win32.cpp)
target_link_libraries(kel_core PUBLIC wininet ws2_32 winmm)
# The library is compiled with char16_t as its UTF-16 unit, as on every other system; hosts see
# the same unit as wchar_t (see kel.h).
target_compile_definitions(kel_core PUBLIC KEL_CHAR16 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
