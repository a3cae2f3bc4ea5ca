#pragma once
// One node of the topology graph on the canvas: its label (rich text) centred over its
// image, the image below with its left edge on the column's left edge. The label's
// layout and the image are made once per graph (NodeLayout) and painted on every
// repaint; a PaintDevice is one such paint and remembers where the image landed.
#include <QPixmap>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QTextDocument>

#include <memory>

#include "dedar/DeviceManager.h"

class QPainter;

namespace tkmt {

// A label's text laid out once, and its picture at the scale last painted: at small
// scales, where a fitted fleet shows hundreds of labels, blitting the picture is far
// cheaper than drawing the text again on every repaint.
struct NodeLabel {
  static constexpr double MAX_RASTER_SCALE = 1.0;
  std::shared_ptr<QTextDocument> text;
  QSizeF size;
  QPixmap raster;
  double rasterScale = 0;
  QPointF rasterOffset;
  bool used = false;  // painted since the handler last looked
};

struct NodeLayout {
  dedar::DevicePtr device;
  QString image;       // file name among the images resources
  QString label_text;  // HTML
  std::shared_ptr<NodeLabel> label;
  QPixmap pixmap;
  QSizeF imageSize;  // in graph units
  double top = 0;    // in its column
  double height() const { return label->size.height() + imageSize.height(); }
};

// Lays a label out once: rich text at its natural size.
std::shared_ptr<NodeLabel> layoutLabel(const QString& html, const QFont& font);

class PaintDevice {
 public:
  // Paints the node at the painter's current origin at once. Without rasterCache the
  // label's text is drawn whatever the scale.
  PaintDevice(QPainter& painter, const NodeLayout& node, bool rasterCache = true);

  double getHeight() const { return h; }
  // Whether a widget point lies inside the painted image, bounds included.
  bool clickedImage(double px, double py) const;

  dedar::DevicePtr device;
  QString image;
  QString label_text;
  double h = 0;
  // The widget position of the image's top-left corner and the scale it was painted at.
  double x = 0;
  double y = 0;
  double s = 1;
  QSizeF imageSize;

 private:
  void draw(QPainter& painter, const NodeLayout& node, bool rasterCache);
  void drawLabel(QPainter& painter, const NodeLayout& node, bool rasterCache);
  void drawDevice(QPainter& painter, const NodeLayout& node);
};

}  // namespace tkmt
