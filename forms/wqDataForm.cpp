/*
 * The caption is the window title, converted to and from std::string.
 */
#include "wqDataForm.h"

#include "vxUi.h"

std::string TDataForm::caption() const { return vx::fromQ(windowTitle()); }

void TDataForm::setCaption(const std::string& text) { setWindowTitle(vx::toQ(text)); }
