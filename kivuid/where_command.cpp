// where: the data folder and the data file with its companions.
#include "kivuid/command.h"
#include "kivuid/data_files.h"
#include "kivuid/values.h"
#include "platform/console.h"

namespace kiv::cli {

int RunWhere(Invocation& inv) {
  const std::u16string folder = inv.env.dataFolder();
  if (folder.empty()) {
    return inv.Fail(u"cannot find the data folder", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  }
  const CRowFormat rows = inv.Rows({u"name", u"size", u"path"});
  std::u16string out = rows.Header();
  out += rows.Row({Field::Text(u"folder"), Field::None(), Field::Plain(plat::HostPath(folder))});
  const std::u16string data = folder + kDataFileName;
  for (const std::u16string& path : {data, data + kNewSuffix, data + kBackupSuffix}) {
    uint64_t size = 0;
    const HRESULT hr = GetSizeOfFile(path, size);
    if (FAILED(hr)) {
      inv.env.out(out);
      return inv.Fail(u"cannot read the size of " + plat::HostPath(path), hr);
    }
    // A missing file has no size (empty, or null in JSON).
    out += rows.Row({Field::Text(path.substr(folder.size())),
                     hr == S_OK ? Field::Number(DecimalText(size)) : Field::None(),
                     Field::Plain(plat::HostPath(path))});
  }
  inv.env.out(out);
  return kDone;
}

}  // namespace kiv::cli
