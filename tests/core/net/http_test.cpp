/*
 * Compares reason_phrase with a table of statuses and their exact phrases.
 */
#include "core/net/http.h"

#include <gtest/gtest.h>

#include <utility>

namespace tallowmere {
namespace {

TEST(HttpTest, ReasonPhrases) {
  // Codes without a phrase, such as 418 and 509 between known ones, and numbers that are no HTTP
  // status, such as 0 and -1, must all give the placeholder.
  const std::pair<long, const char*> cases[] = {
      {99, "<unknown status code>"},
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {302, "Found"},
      {404, "Not Found"},
      {413, "Payload Too Large"},
      {418, "<unknown status code>"},
      {422, "Unprocessable Entity"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {509, "<unknown status code>"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
      {512, "<unknown status code>"},
      {599, "<unknown status code>"},
      {0, "<unknown status code>"},
      {-1, "<unknown status code>"},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

}  // namespace
}  // namespace tallowmere
