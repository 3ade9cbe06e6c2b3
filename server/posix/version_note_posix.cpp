// The library's file version as a packaging metadata note in its own note section
// (.note.package: owner "FDO", type 0xcafe1a7e, a JSON object), where readelf --notes and
// plat::GetFileVersionNumbers read it from the file without loading the library.
#include <cstddef>
#include <cstdint>

#define KIV_PACKAGE_NOTE_JSON \
  "{\"type\":\"binary\",\"name\":\"KivUidTsbIf64\",\"version\":\"" KIV_FILE_VERSION_TEXT "\"}"

namespace {

struct PackageNote {
  uint32_t nameSize;
  uint32_t descSize;
  uint32_t type;
  char name[4];
  char desc[(sizeof(KIV_PACKAGE_NOTE_JSON) + 3) & ~std::size_t{3}];
};

[[gnu::used, gnu::section(".note.package"), gnu::aligned(4)]] const PackageNote kPackageNote = {
    4, sizeof(KIV_PACKAGE_NOTE_JSON), 0xcafe1a7eu, "FDO", KIV_PACKAGE_NOTE_JSON};

}  // namespace
