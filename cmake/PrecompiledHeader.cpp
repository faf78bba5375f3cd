// The precompiled headers' own target compiles only its header; CMake wants a source beside it.
