#include "ui/about_dlg.h"

#include <QAbstractTextDocumentLayout>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QtMath>

#include "app/server_dlg.h"
#include "ui/pictures.h"

namespace {

// The size at which the edit shows its whole text without a scroll bar, from
// the edit's own layout of each block (a Chinese line takes the taller
// fallback face, so the base font's line spacing would come short).
QSize TextExtent(QPlainTextEdit& edit) {
  QAbstractTextDocumentLayout* layout = edit.document()->documentLayout();
  const qreal margin = edit.document()->documentMargin();
  qreal height = 0, width = 0;
  for (QTextBlock block = edit.document()->begin(); block.isValid(); block = block.next()) {
    height += layout->blockBoundingRect(block).height();
    for (int i = 0; i < block.layout()->lineCount(); ++i) {
      width = qMax(width, block.layout()->lineAt(i).naturalTextWidth());
    }
  }
  // The edit shows a scroll bar unless its viewport holds the text, one
  // margin and one more pixel; the frame comes on both sides.
  const int frame = 2 * edit.frameWidth();
  return QSize(qCeil(width + 2 * margin) + frame + 1, qCeil(height + 2 * margin) + frame + 1);
}

}  // namespace

CAboutBoxDlg::CAboutBoxDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8("关于 Larkpost"));
  setWindowIcon(IconFor(kIdleIcon));
  auto* layout = new QVBoxLayout(this);
  auto* picture = new QLabel(this);
  picture->setPixmap(Picture(kAboutPicture));
  layout->addWidget(picture);
  auto* text = new QPlainTextEdit(this);
  text->setObjectName("aboutText");
  text->setReadOnly(true);
  text->setPlainText(AboutText());
  text->setMinimumSize(TextExtent(*text).expandedTo(QSize(360, 0)));
  layout->addWidget(text);
  auto* ok = new QPushButton(QString::fromUtf8("确 定"), this);
  ok->setObjectName("ok");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(ok, 0, Qt::AlignRight);
}

QString CAboutBoxDlg::AboutText() {
  return QString::fromUtf8(
      "      Larkpost 1.0.0.1 测试版\r\n====================================\r\n\r\n"
      "支持标准Smtp及Pop3协议的邮件服务器\r\n\r\n"
      "支持平台：\r\n\tWindows95\r\n\tWindows98\r\n\tWindowsNT\r\n\tWindows2000\r\n\r\n"
      "这是测试版本，如有问题请通过项目的问题跟踪报告。\r\n"
      "联系：Larkpost 开发组\r\n"
      "感谢所有测试者的帮助！\r\n");
}
