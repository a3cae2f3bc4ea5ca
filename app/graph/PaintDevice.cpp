#include "app/graph/PaintDevice.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QTextOption>

namespace tkmt {

std::shared_ptr<QTextDocument> layoutLabel(const QString& html, const QFont& font) {
  auto document = std::make_shared<QTextDocument>();
  document->setDefaultFont(font);
  QTextOption option = document->defaultTextOption();
  option.setAlignment(Qt::AlignHCenter);
  document->setDefaultTextOption(option);
  document->setHtml(html);
  // The natural width, then fixed, so the centred lines do not move with a later layout.
  document->setTextWidth(document->idealWidth());
  return document;
}

PaintDevice::PaintDevice(QPainter& painter, const NodeLayout& node)
    : device(node.device), image(node.image), label_text(node.label_text), h(node.height()), imageSize(node.imageSize) {
  draw(painter, node);
}

void PaintDevice::draw(QPainter& painter, const NodeLayout& node) {
  drawLabel(painter, node);
  drawDevice(painter, node);
}

void PaintDevice::drawLabel(QPainter& painter, const NodeLayout& node) {
  if (!node.label) return;
  painter.save();
  painter.translate((node.imageSize.width() - node.labelSize.width()) / 2, 0);
  QAbstractTextDocumentLayout::PaintContext context;
  context.palette.setColor(QPalette::Text, painter.pen().color());
  node.label->documentLayout()->draw(&painter, context);
  painter.restore();
}

void PaintDevice::drawDevice(QPainter& painter, const NodeLayout& node) {
  const QPointF topLeft(0, node.labelSize.height());
  if (!node.pixmap.isNull()) painter.drawPixmap(QRectF(topLeft, node.imageSize), node.pixmap, node.pixmap.rect());
  const QPointF at = painter.transform().map(topLeft);
  x = at.x();
  y = at.y();
  s = painter.transform().m11();
}

bool PaintDevice::clickedImage(double px, double py) const {
  return px >= x && px <= x + imageSize.width() * s && py >= y && py <= y + imageSize.height() * s;
}

}  // namespace tkmt
