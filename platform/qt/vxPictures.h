#pragma once
// Pictures from the "Image" folder beside the program: ".png" first, else ".bmp".
#include <QPixmap>
#include <string>

namespace vx {

// True for a plain file name: not empty, no '/' or '\', not "." or "..".
bool isPlainFileName(const std::string& name);
// Loads Image/<name>.png, else Image/<name>.bmp; false (picture untouched) when neither
// exists, cannot be read, or the name is no plain file name.
bool loadPicture(const std::string& name, QPixmap& picture, bool* isPng = nullptr);

}  // namespace vx
