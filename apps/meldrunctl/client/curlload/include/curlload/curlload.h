// libcurl, loaded when the first HTTP request is made instead of at process
// start. Most meldrunctl runs (help, version, the mesh commands, the runs
// cindral starts) make no HTTP request, and linking libcurl would make each
// of them pay for loading and relocating it and its dependencies.
//
// Code includes <curl/curl.h> and calls the curl_* functions it uses as
// usual; this library defines them, and each loads the library on its first
// call. Before its first curl call, code checks LoadError() so that a
// missing library is reported clearly instead of as a failed call.
#pragma once

#include <optional>
#include <string>

namespace curlload {

// The library loaded: the shared library name (or, on macOS, the install
// name) of the libcurl found at build time.
const char* LibraryName();

// Loads the library (once per process; safe from any thread) and returns
// nullopt when it and every function used are there, else the error, e.g.
// "cannot load the HTTP library: libcurl-gnutls.so.4: cannot open shared
// object file: No such file or directory".
std::optional<std::string> LoadError();

namespace internal {

// Opens the shared library name as LoadError does, without keeping it:
// nullopt when it loads, else the error LoadError would give. For tests.
std::optional<std::string> TryOpen(const char* name);

}  // namespace internal

}  // namespace curlload
