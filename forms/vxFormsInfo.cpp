// Placeholder unit of the window library until its first window lands.
#include <QString>
namespace vxforms { QString libraryName() { return QStringLiteral("vxforms"); } }
