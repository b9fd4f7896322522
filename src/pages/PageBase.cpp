#include "PageBase.h"

CPageBase::CPageBase(const QFont& templateFont, QWidget* parent)
    : QWidget(parent), m_template(templateFont) {
    resize(m_template.Map(0, 0, 280, 300).size());
}
