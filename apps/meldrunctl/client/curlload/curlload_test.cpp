/*
 * Checks the forwarding curl_* functions against the real libcurl. The first test starts with the
 * library absent, has several threads trigger the load together, then sends URL and easy-handle
 * calls through the forwarders without performing a transfer. The second exercises only the
 * opening step, with a name that cannot be found and with the configured one.
 */
#include "curlload/curlload.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::HasSubstr;

// RTLD_NOLOAD yields a handle only if the library is already resident, so asking never loads it.
// That handle still adds a reference, which dlclose gives back.
bool libraryInProcess() {
  void* h = dlopen(curlload::LibraryName(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

// One test, in order: the library must not be there before the first call.
TEST(CurlLoad, LoadsAtFirstUseAndForwards) {
  // LibraryName() only returns the macro, whereas LoadError() would itself trigger the load and so
  // must not be called before this check.
  EXPECT_FALSE(libraryInProcess()) << curlload::LibraryName() << " was loaded at start-up";

  // The first calls load it, once, from whichever threads make them.
  std::vector<std::thread> first;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; i++) {
    first.emplace_back([&] {
      if (CURLU* u = curl_url()) {
        curl_url_cleanup(u);
        ok++;
      }
    });
  }
  for (auto& t : first) t.join();
  EXPECT_EQ(ok.load(), 4) << curlload::LoadError().value_or("");
  EXPECT_TRUE(libraryInProcess());
  EXPECT_EQ(curlload::LoadError(), std::nullopt);

  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);

  // Arguments and results pass through both ways.
  ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "https://[fe80::1%25eth0]:8443/api", 0), CURLUE_OK);
  // In the URL, %25 is an encoded percent sign, so the host comes back without its zone and the
  // zone as plain eth0.
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "[fe80::1]");
  curl_free(host);
  char* zone = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_ZONEID, &zone, 0), CURLUE_OK);
  EXPECT_STREQ(zone, "eth0");
  curl_free(zone);
  const CURLUcode bad = curl_url_set(u, CURLUPART_URL, "https://a b/", 0);
  EXPECT_NE(bad, CURLUE_OK);
  EXPECT_STRNE(curl_url_strerror(bad), curl_url_strerror(CURLUE_OK));
  curl_url_cleanup(u);

  // The variadic setters read each value as the option's type.
  CURL* c = curl_easy_init();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);          // pointer
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L), CURLE_OK);                      // long
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{3}), CURLE_OK);  // off_t
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, 99L), CURLE_UNSUPPORTED_PROTOCOL);
  // Starts at -1 so that the 0 expected before any transfer proves the pointer was written
  // through.
  long code = -1;
  EXPECT_EQ(curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  EXPECT_EQ(code, 0);
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
  curl_easy_cleanup(c);
}

TEST(CurlLoad, MissingLibraryIsNamedInTheError) {
  auto err = curlload::internal::TryOpen("libmeldrun-no-such-curl.so.9");
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(*err, HasSubstr("cannot load the HTTP library"));
  EXPECT_THAT(*err, HasSubstr("libmeldrun-no-such-curl.so.9"));
  EXPECT_EQ(curlload::internal::TryOpen(curlload::LibraryName()), std::nullopt);
}

}  // namespace
