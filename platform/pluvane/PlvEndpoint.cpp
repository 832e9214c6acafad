/*
 * Turns a protocol version into the text it takes in the token URL and in the signed claims, both
 * read from one table row so that they stay in step.
 */
#include "platform/pluvane/PlvEndpoint.h"

namespace pluvane {

namespace {

struct VersionNames {
  PlvVersion version;
  std::string_view path;
  std::string_view claim;
};

constexpr VersionNames kVersions[] = {{PlvVersion::v3, "v3", "3"}};

const VersionNames& NamesOf(PlvVersion version) {
  for (const VersionNames& names : kVersions) {
    if (names.version == version) return names;
  }
  // A version without a row in kVersions gets the first row's names instead of an error.
  return kVersions[0];
}

}  // namespace

std::string_view PlvVersionPath(PlvVersion version) {
  return NamesOf(version).path;
}

std::string_view PlvVersionClaim(PlvVersion version) {
  return NamesOf(version).claim;
}

std::string PlvEndpoint::tokenUrl(PlvVersion version) const {
  return baseUrl_.text() + "/" + std::string(PlvVersionPath(version)) + "/token";
}

}  // namespace pluvane
