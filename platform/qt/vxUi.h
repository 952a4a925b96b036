#pragma once
// Message boxes, file dialogs and modal runs behind one small interface, so that windows
// can be driven by tests with scripted answers.
#include <QString>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class QDialog;
class QWidget;

namespace vx {

// Texts of the core are Windows-1252 bytes.
QString toQ(const std::string& cp1252);
std::string fromQ(const QString& text);
// A path of the file system (its own bytes) to and from Qt, and as a text to show (in the
// program's code page, as every text the program shows).
std::string pathFromQ(const QString& path);
QString pathToQ(const std::string& path);
std::string displayName(const std::string& path);

enum class TMsgKind { Warning, Error, Information, Confirmation };
// The caption a message box of each kind carries.
QString msgCaption(TMsgKind kind);

enum TMsgButtons : unsigned {
  mbOK = 1u << 0,
  mbYes = 1u << 1,
  mbNo = 1u << 2,
  mbCancel = 1u << 3,
  mbNoToAll = 1u << 4,
  // Not a button: the box stays on top of all windows.
  mbStayOnTop = 1u << 8,
  // Not a button: No is the default answer (Enter and Esc give No).
  mbDefaultNo = 1u << 9,
  // Not a button: Cancel is the default answer (Enter and Esc give Cancel).
  mbDefaultCancel = 1u << 10,
};

enum TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7, mrNoToAll = 14 };

// The answer Enter gives on a box with these buttons: No or Cancel where the flags say so,
// else the first of Yes, No, OK, Cancel and No to All that the box has (OK on a box without
// buttons). The Qt box makes it its default button, and a test's box gives it unscripted.
int defaultAnswer(unsigned buttons);

struct TFileDialog {
  std::string title;        // empty: the standard title
  std::string filter;       // "Description|pattern[|Description|pattern...]"
  std::string defaultExt;   // without the dot
  std::string initialDir;   // paths are the file system's bytes
  std::string fileName;     // in: proposed name; out: the chosen full path
};

class TUi {
public:
  virtual ~TUi() = default;
  virtual int messageBox(TMsgKind kind, const std::string& text, unsigned buttons,
                         QWidget* parent = nullptr) = 0;
  virtual bool openFile(TFileDialog& dialog, QWidget* parent = nullptr) = 0;
  virtual bool saveFile(TFileDialog& dialog, QWidget* parent = nullptr) = 0;
  virtual int showModal(QDialog* dialog) = 0;
};

// The interface in use (the Qt one unless a test installed another).
TUi& ui();
// Installs an interface (null: back to the Qt one) and returns the previous one.
TUi* setUi(TUi* next);

// Qt widgets.
class TQtUi : public TUi {
public:
  int messageBox(TMsgKind kind, const std::string& text, unsigned buttons, QWidget* parent) override;
  bool openFile(TFileDialog& dialog, QWidget* parent) override;
  bool saveFile(TFileDialog& dialog, QWidget* parent) override;
  int showModal(QDialog* dialog) override;
};

// Answers from a script and records what was asked, for tests.
class TScriptedUi : public TUi {
public:
  struct Message {
    TMsgKind kind;
    std::string text;
    unsigned buttons;
  };
  std::deque<int> answers;             // message-box results, in order (empty: `defaultAnswer`)
  std::deque<std::string> files;       // chosen paths; an empty text cancels the dialog
  std::deque<std::function<int(QDialog*)>> modals;  // modal runs (empty: mrCancel)
  std::vector<Message> messages;
  std::vector<TFileDialog> fileDialogs;
  std::vector<std::string> modalNames;

  int messageBox(TMsgKind kind, const std::string& text, unsigned buttons, QWidget* parent) override;
  bool openFile(TFileDialog& dialog, QWidget* parent) override;
  bool saveFile(TFileDialog& dialog, QWidget* parent) override;
  int showModal(QDialog* dialog) override;

  // Installs itself for its lifetime.
  TScriptedUi();
  ~TScriptedUi() override;

private:
  TUi* previous_ = nullptr;
  bool chooseFile(TFileDialog& dialog);
};

// The user's documents folder (their home folder when there is none): where a file dialog
// without a folder of its own opens, never the program's working folder.
std::string documentsFolder();
// The folder the Load, Save and Export dialogs open in: the last folder used
// ("Config"/"DataPath") while it is still a folder, else the documents folder.
std::string dataFolder();
// Remembers the folder of a chosen file (with its trailing separator) as the last one used.
void rememberDataFolder(const std::string& path);

// Turns "A|*.a|B|*.b" into a Qt filter list "A (*.a);;B (*.b)".
QString qtFilter(const std::string& filter);

}  // namespace vx
