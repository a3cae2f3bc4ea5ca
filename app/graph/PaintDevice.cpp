/*
 * Lays out a node's label once, then paints label and image on each repaint. Constructing a
 * PaintDevice paints at once: first the label, from the picture cached in its NodeLabel or as
 * text, then the image, whose place on the canvas is kept in x, y and s. clickedImage tests points
 * against that place, so it answers for this one paint and not for a later zoom or pan.
 */
#include "app/graph/PaintDevice.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QPaintDevice>
#include <cmath>

namespace tkmt {

std::shared_ptr<NodeLabel> layoutLabel(const QString& html, const QFont& font) {
  auto label = std::make_shared<NodeLabel>();
  label->text = std::make_shared<QTextDocument>();
  label->text->setDefaultFont(font);
  label->text->setHtml(html);
  label->size = label->text->size();
  return label;
}

namespace {

void drawText(QPainter& painter, const QTextDocument& text) {
  QAbstractTextDocumentLayout::PaintContext context;
  // The document layout takes its text colour from the palette and not from the painter's pen.
  context.palette.setColor(QPalette::Text, painter.pen().color());
  text.documentLayout()->draw(&painter, context);
}

}  // namespace

PaintDevice::PaintDevice(QPainter& painter, const NodeLayout& node, bool rasterCache)
    : device(node.device), image(node.image), label_text(node.label_text), h(node.height()), imageSize(node.imageSize) {
  draw(painter, node, rasterCache);
}

void PaintDevice::draw(QPainter& painter, const NodeLayout& node, bool rasterCache) {
  drawLabel(painter, node, rasterCache);
  drawDevice(painter, node);
}

void PaintDevice::drawLabel(QPainter& painter, const NodeLayout& node, bool rasterCache) {
  NodeLabel& label = *node.label;
  label.used = true;
  painter.save();
  // A label wider than its image shifts left: 300 over 200 starts at -50.
  painter.translate((node.imageSize.width() - label.size.width()) / 2, 0);
  const QTransform transform = painter.transform();
  const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  const double scale = transform.m11() * dpr;
  // m11 is the whole scale only while the transform just moves and scales; a rotated or sheared
  // one is drawn as text.
  if (!rasterCache || transform.type() > QTransform::TxScale || scale > NodeLabel::MAX_RASTER_SCALE) {
    drawText(painter, *label.text);
    painter.restore();
    return;
  }
  // The picture keeps where the text falls within its first pixel (to a sixteenth), so
  // that glyphs land on the pixels they would land on when drawn; panning moves labels
  // by whole pixels and keeps it.
  const QPointF at = transform.map(QPointF(0, 0)) * dpr;
  const QPointF base(std::floor(at.x()), std::floor(at.y()));
  const QPointF offset(std::round((at.x() - base.x()) * 16) / 16, std::round((at.y() - base.y()) * 16) / 16);
  if (label.raster.isNull() || label.rasterScale != scale || label.rasterOffset != offset) {
    // An at.x() of 10.30 gives base 10 and offset 5/16. The offset can round up to a full 1, which
    // the 3 spare pixels leave room for.
    label.raster = QPixmap(static_cast<int>(std::ceil(label.size.width() * scale)) + 3,
                           static_cast<int>(std::ceil(label.size.height() * scale)) + 3);
    label.raster.fill(Qt::transparent);
    QPainter text(&label.raster);
    text.setRenderHints(painter.renderHints());
    text.setPen(painter.pen());
    text.setFont(painter.font());
    text.translate(offset);
    text.scale(scale, scale);
    drawText(text, *label.text);
    text.end();
    label.raster.setDevicePixelRatio(dpr);
    label.rasterScale = scale;
    label.rasterOffset = offset;
  }
  // The picture already holds the scale and the offset, so it is placed without the transform.
  painter.resetTransform();
  painter.drawPixmap(base / dpr, label.raster);
  painter.restore();
}

void PaintDevice::drawDevice(QPainter& painter, const NodeLayout& node) {
  const QPointF topLeft(0, node.label->size.height());
  if (!node.pixmap.isNull()) painter.drawPixmap(QRectF(topLeft, node.imageSize), node.pixmap, node.pixmap.rect());
  // drawLabel has restored the painter, so this maps from the node's origin and not the centred
  // label's.
  const QPointF at = painter.transform().map(topLeft);
  x = at.x();
  y = at.y();
  s = painter.transform().m11();
}

bool PaintDevice::clickedImage(double px, double py) const {
  return px >= x && px <= x + imageSize.width() * s && py >= y && py <= y + imageSize.height() * s;
}

}  // namespace tkmt
