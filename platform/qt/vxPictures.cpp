/*
 * Finds a picture by plain name in the resource folder's Image subfolder, trying .png before .bmp,
 * and writes the caller's pixmap only when a load succeeds.
 */
#include "vxPictures.h"

#include <QFileInfo>

#include "vxPaths.h"
#include "vxUi.h"

namespace vx {

bool isPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool loadPicture(const std::string& name, QPixmap& picture, bool* isPng) {
  if (!isPlainFileName(name)) return false;
  QString base = pathToQ(resourceFolder() + "/Image/") + toQ(name);
  // A .png that exists but fails to load ends the search with false, so the .bmp is tried only
  // when no .png exists.
  for (const char* ext : {".png", ".bmp"}) {
    QString path = base + ext;
    if (!QFileInfo::exists(path)) continue;
    QPixmap p;
    if (!p.load(path)) return false;
    picture = p;
    if (isPng) *isPng = QString(ext) == ".png";
    return true;
  }
  return false;
}

}  // namespace vx
