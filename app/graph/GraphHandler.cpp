/*
 * Shows the topology graph in a canvas widget and turns mouse, wheel and keyboard input on it into
 * panning, zooming and a device menu. startGenerateGraph runs a generator on a worker thread;
 * after it is done, renderGraph takes the result and layoutGraph turns it into columns of measured
 * nodes. Painting then uses those columns with the current zoom and viewport, and records the
 * nodes it painted so that clicks can be matched to devices. The menu's actions work on the device
 * last clicked and reach the rest of the application through hooks. Apart from the generator's
 * run, this state belongs to the window thread.
 */
#include "app/graph/GraphHandler.h"

#include <spdlog/spdlog.h>

#include <QCheckBox>
#include <QPushButton>
#include <QDir>
#include <QKeyEvent>
#include <QFileInfo>
#include <QFontInfo>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>

#include "app/dialogs/DSelectRegisters.h"
#include "app/settings/Settings.h"
#include "app/common/AppPaths.h"

namespace tkmt {

const QColor GraphHandler::ARROW_COLOR(80, 80, 80);
const QColor GraphHandler::ALERT_COLOR(255, 80, 80);

namespace {

constexpr double kColumnStep = GraphHandler::INTERFACE_W + GraphHandler::MARGIN_X;
// Height of the space above the first node. The arrow leading into the ring starts at 5 and is 95
// long, so its tip touches the node at 100.
constexpr double kNodesTop = 100;
// The smallest label text, in pixels, that Fit zooms down to.
constexpr double kReadableLabelPixels = 8;
// How far a column's drawing reaches right of its left edge: the closing arrow's band
// and the texts beside the arrows.
constexpr double kColumnReach = GraphHandler::INTERFACE_W + 250;

QString imagePath(const QString& name) { return QDir(applicationPath()).filePath("resources/images/" + name); }

QString ringText(const QString& uid, int64_t devices, int64_t status) {
  QString state;
  if (status == RING_UNKNOWN) {
    state = "ring status unknown";
  } else if (status == RING_CLOSED) {
    state = "ring closed";
  } else {
    // Positions count from 0 and the text counts from 1, so status 3 reads "after node 4".
    state = "ring broken after node " + QString::number(status + 1);
  }
  return uid + ": " + QString::number(devices) + " device(s), " + state;
}

}  // namespace

GraphHandler::GraphHandler(QWidget* window, const MainForm& form, Settings& settings, WindowHooks hooks,
                           QObject* parent)
    : QObject(parent),
      window_(window),
      canvas_(form.device_graph),
      compactBox_(form.c_compact_mode),
      settings_(settings),
      hooks_(std::move(hooks)),
      generator_(std::make_shared<GraphGenerator>(&settings)) {
  // The canvas is a plain widget from the form; its painting and input are handled in eventFilter.
  canvas_->installEventFilter(this);
  // The menu is opened from mouse presses and keys here, so Qt's separate context menu events are
  // switched off.
  canvas_->setContextMenuPolicy(Qt::PreventContextMenu);
  // Tells Qt not to clear the background before painting. The paint handler therefore has to fill
  // the whole canvas itself.
  canvas_->setAttribute(Qt::WA_OpaquePaintEvent);
  // Without a focus policy the canvas would get no key events; this one accepts focus by Tab and
  // by click.
  canvas_->setFocusPolicy(Qt::StrongFocus);
  // The lambda's references are used during construction only. With this object as the context,
  // the connections end when it is destroyed.
  const auto onClick = [&](QAbstractButton* button, auto slot) {
    button->setEnabled(true);
    connect(button, &QAbstractButton::clicked, this, slot);
  };
  onClick(form.b_graph_viewoptions, [this] { graphViewOptions(); });
  onClick(form.b_graph_zoomin, [this] { graphZoomIn(); });
  onClick(form.b_graph_zoomout, [this] { graphZoomOut(); });
  onClick(form.b_graph_fit, [this] { viewFit(); });
  onClick(form.c_compact_mode, [this] { toggleCompactMode(); });
}

GraphHandler::~GraphHandler() {
  // The worker holds its generator; it only has to notice the abort.
  const auto progress = generator_->progress();
  if (progress->isRunning()) progress->abort();
}

void GraphHandler::abort() {
  // There is no progress before the first generation or after a reset, and then nothing to stop.
  if (!progress_) return;
  spdlog::info("Aborting GraphHandler");
  // Not joined here (the window thread): the worker holds what it uses, and whoever
  // watches the generation joins it.
  if (!progress_->isAborted() && !progress_->isError()) progress_->abort();
}

void GraphHandler::startGenerateGraph(const Devices& devices) {
  // A generation still running is stopped rather than waited for: its result is stale.
  const auto previous = generator_->progress();
  if (previous->isRunning()) previous->abort();
  // Each run gets a generator of its own, so a stopped worker that is still winding down cannot
  // write into the new run's result or progress.
  generator_ = std::make_shared<GraphGenerator>(&settings_);
  progress_ = generator_->progress();
  // The size of the network picks the mode for the first generation only. After that the mode
  // stays as it is until the user changes it or reset(true) clears it.
  if (!graphCompactMode_) {
    graphCompactMode_ = autoCompactMode(devices.size());
    compactBox_->setChecked(*graphCompactMode_);
  }
  // The target is set here, on the window thread, so that an abort right after the
  // start cannot be undone by the worker.
  progress_->setTarget(std::count_if(devices.begin(), devices.end(), [](const auto& d) { return d != nullptr; }));
  const bool compact = *graphCompactMode_;
  // The devices, the mode and the registers are captured by value and the generator by shared
  // pointer, so the worker reads no member that the window thread may change meanwhile.
  progress_->startThread([generator = generator_, devices, compact, registers = graphViewRegisters_] {
    generator->generateGraph(devices, compact, registers);
  });
}

// To be called once the generation is done. The result is copied, so the generator keeps its own.
void GraphHandler::renderGraph() { renderGraph(generator_->result()); }

void GraphHandler::renderGraph(GraphResult graph) {
  QStringList rings;
  for (const auto& [uid, ring] : graph) {
    int64_t devices = 0;
    for (const auto& node : ring.nodes) devices += node.num_packed;
    rings << ringText(QString::fromStdString(uid), devices, ring.ring_status);
  }
  spdlog::info("Rendering graph: {}", rings.join("; ").toStdString());
  // The order counts: layoutGraph reads graph_, and viewFit needs the widths that layoutGraph
  // computes.
  graph_ = std::move(graph);
  layoutGraph();
  // What the picture shows, for assistive tools.
  canvas_->setAccessibleDescription(rings.join("\n"));
  canvas_->repaint();
  viewFit();
}

// Pictures are loaded once per file name. A picture that cannot be loaded is stored as a null
// pixmap, so its warning comes once rather than at every layout.
const QPixmap& GraphHandler::pixmapFor(const QString& image) {
  auto found = pixmaps_.find(image);
  if (found != pixmaps_.end()) return found->second;
  // The double-size rendering stays sharp when zoomed in; it is painted at the size of
  // the plain one.
  QString doubled = image;
  doubled.replace(".png", "@2x.png");
  QPixmap pixmap;
  if (QFileInfo::exists(imagePath(doubled)) && pixmap.load(imagePath(doubled))) {
    // With a ratio of 2, a file 200 pixels wide is painted 100 units wide, like the plain version.
    pixmap.setDevicePixelRatio(2);
  } else if (!pixmap.load(imagePath(image))) {
    spdlog::warn("Missing graph image {}", image.toStdString());
  }
  return pixmaps_.emplace(image, pixmap).first->second;
}

// Places every node in graph units, independent of zoom and panning, so painting only has to pick
// and transform. It also sends the keyboard position back to the first node, since the old one may
// no longer exist.
void GraphHandler::layoutGraph() {
  columns_.clear();
  currentRing_ = 0;
  currentNode_ = 0;
  if (!graph_) return;
  const QFont font = canvas_->font();
  // Packed and like nodes share their label texts; each text is laid out once.
  labels_.clear();
  std::map<std::string, std::shared_ptr<NodeLabel>> labels;
  for (const auto& [uid, ring] : *graph_) {
    Column column;
    column.ring_status = ring.ring_status;
    std::vector<int64_t> packed;
    // Counts below one are raised to one, so that each node takes up at least one device position
    // when the break is looked up.
    for (const auto& node : ring.nodes) packed.push_back(std::max<int64_t>(node.num_packed, 1));
    for (int64_t count : packed) column.devices += count;
    column.brokenBelow = brokenBelow(ring.ring_status, packed);
    double top = kNodesTop;
    for (const auto& node : ring.nodes) {
      NodeLayout layout;
      layout.device = node.ref_device;
      layout.image = QString::fromStdString(node.image);
      layout.label_text = QString::fromStdString(node.label_text);
      // The map shares one layout among nodes with the same text, while labels_ lists each layout
      // once for the trimming after a paint.
      auto& label = labels[node.label_text];
      if (!label) {
        label = layoutLabel(layout.label_text, font);
        labels_.push_back(label);
      }
      layout.label = label;
      layout.pixmap = pixmapFor(layout.image);
      // A missing picture still gets a box of column width and 100 units height, so the nodes
      // below it keep their distance.
      layout.imageSize = layout.pixmap.isNull() ? QSizeF(INTERFACE_W, 100)
                                                : QSizeF(layout.pixmap.size()) / layout.pixmap.devicePixelRatio();
      layout.top = top;
      top += layout.height() + MARGIN_Y;
      column.nodes.push_back(std::move(layout));
    }
    column.bottom = column.nodes.empty() ? kNodesTop : column.nodes.back().top + column.nodes.back().height();
    columns_.push_back(std::move(column));
  }
  const double n = static_cast<double>(columns_.size());
  // The columns, the gaps between them and 100 units to spare. The sum is repeated in paintGraph.
  maxWidth_ = INTERFACE_W * n + MARGIN_X * (n - 1) + 100;
  winWidth_ = canvas_->width();
}

GraphHandler::ClosingState GraphHandler::closingState(int64_t ringStatus, int64_t devices) {
  // Tested before the number of devices: a lone device of unknown status still gets the alert
  // arrow, while one with a known status gets no closing arrow.
  if (ringStatus == RING_UNKNOWN) return ClosingState::Unknown;
  if (devices > 1 && ringStatus != devices && (ringStatus == RING_CLOSED || ringStatus >= 0))
    return ClosingState::Closed;
  return ClosingState::Open;
}

// Turns a break given as a device position into the index of the node that holds this device. With
// counts 1, 4, 1 and a break at position 4, the nodes end at positions 0 and 4, so the answer is
// node 1. The last node is never returned, as no arrow to a next node runs below it.
std::optional<size_t> GraphHandler::brokenBelow(int64_t ringStatus, const std::vector<int64_t>& packedCounts) {
  if (ringStatus < 0) return std::nullopt;
  int64_t last = -1;  // the last device position of the node
  for (size_t node = 0; node + 1 < packedCounts.size(); ++node) {
    last += packedCounts[node];
    if (ringStatus <= last) return node;
  }
  return std::nullopt;
}

void GraphHandler::paintGraph(QPainter& painter, const QSize& canvasSize) {
  if (!graph_) return;
  const double n = static_cast<double>(columns_.size());
  maxWidth_ = INTERFACE_W * n + MARGIN_X * (n - 1) + 100;
  winWidth_ = canvasSize.width();
  const double z = graphZoomFactor_;
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.scale(z, z);
  // The shift is in graph units because scaling comes first. A canvas of 1000 pixels at zoom 0.5
  // with a graph 600 wide gives 1000 - 300 = 700 units, or 350 pixels; the graph then covers
  // pixels 350 to 650, centred when viewportX_ is 0.
  painter.translate(canvasSize.width() / (2 * z) - *maxWidth_ / 2 + viewportX_, viewportY_);
  // Rebuilt at every paint, so a click is matched against what is on the screen now and nodes out
  // of view cannot be hit.
  deviceObjects_.clear();
  // The canvas mapped back into graph units, to compare with the layout's positions.
  const QRectF visible = painter.transform().inverted().mapRect(QRectF(QPointF(0, 0), QSizeF(canvasSize)));

  for (size_t k = 0; k < columns_.size(); ++k) {
    const double left = kColumnStep * static_cast<double>(k);
    // Columns wholly outside the canvas are skipped. The 50 units allow for drawing that reaches
    // left of the column's edge.
    if (left + kColumnReach < visible.left() || left - 50 > visible.right()) continue;
    const Column& column = columns_[k];
    painter.save();
    painter.translate(left, 0);
    const double centre = INTERFACE_W / 2;
    drawArrow(painter, centre, 5, kNodesTop - 5, ArrowType::Normal);
    const auto& nodes = column.nodes;
    // The nodes (and the arrows below them) that reach into the canvas.
    auto first = std::lower_bound(nodes.begin(), nodes.end(), visible.top(), [](const NodeLayout& node, double y) {
      return node.top + node.height() + MARGIN_Y < y;
    });
    for (auto node = first; node != nodes.end() && node->top <= visible.bottom(); ++node) {
      const auto position = static_cast<int64_t>(node - nodes.begin());
      painter.save();
      painter.translate(0, node->top);
      deviceObjects_.emplace_back(painter, *node, labelRasters_);
      if (k == currentRing_ && static_cast<size_t>(position) == currentNode_ && canvas_->hasFocus()) {
        // Where the keyboard is: a dotted frame round the image.
        painter.setPen(QPen(canvas_->palette().color(QPalette::Highlight), 2 / graphZoomFactor_, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(QPointF(0, node->label->size.height()), node->imageSize));
      }
      painter.restore();
      if (node + 1 != nodes.end()) {
        // Leaves 5 units free above and below the arrow. An empty brokenBelow equals no position,
        // so such a ring gets normal arrows throughout.
        drawArrow(painter, centre, node->top + node->height() + 5, MARGIN_Y - 10,
                  column.brokenBelow == static_cast<size_t>(position) ? ArrowType::Broken : ArrowType::Normal);
      }
    }
    // Starts at the lower end of the last node; the height passed is the way back up to the top of
    // the first one.
    drawClosingArrow(painter, centre, column.bottom, column.bottom - kNodesTop,
                     closingState(column.ring_status, column.devices));
    painter.restore();
  }
  trimLabelRasters();
}

void GraphHandler::trimLabelRasters() {
  // Pictures of labels scrolled out of view go once they take more than this.
  constexpr qint64 budget = 48 * 1024 * 1024;
  qint64 bytes = 0;
  // Estimated at four bytes per pixel: a raster of 400 by 200 pixels counts as 320000 bytes, so
  // about 157 of them fill the budget.
  for (const auto& label : labels_) bytes += qint64(label->raster.width()) * label->raster.height() * 4;
  for (const auto& label : labels_) {
    // Pictures used in the paint just done are kept even over the budget, since the next paint
    // would probably need them again.
    if (bytes > budget && !label->used && !label->raster.isNull()) {
      bytes -= qint64(label->raster.width()) * label->raster.height() * 4;
      label->raster = QPixmap();
    }
    // Cleared after each paint, so the mark tells about one paint only.
    label->used = false;
  }
}

// x is the middle of the arrow and y its upper end; h is the full length including the head. A
// broken arrow is a plain bar of the same length, without a head and with a text beside it.
void GraphHandler::drawArrow(QPainter& qp, double x, double y, double h, ArrowType arrowType) {
  const double w = ARROW_WIDTH / 2;
  const double head = ARROW_WIDTH * ARROW_HEAD_INCR;
  qp.save();
  qp.translate(x, y);
  qp.setPen(Qt::NoPen);
  if (arrowType == ArrowType::Normal) {
    qp.setBrush(ARROW_COLOR);
    const QPointF points[] = {{-w, 0},
                              {-w, h - ARROW_POINT_HEIGHT},
                              {-head, h - ARROW_POINT_HEIGHT},
                              {0, h},
                              {head, h - ARROW_POINT_HEIGHT},
                              {w, h - ARROW_POINT_HEIGHT},
                              {w, 0}};
    qp.drawPolygon(points, 7);
  } else {
    qp.setBrush(ALERT_COLOR);
    const QPointF points[] = {{-w, 0}, {-w, h}, {w, h}, {w, 0}};
    qp.drawPolygon(points, 4);
    // Text is drawn with the pen, which has been switched off for the polygon, so a default pen is
    // set first.
    qp.setPen(QPen());
    qp.setBrush(Qt::NoBrush);
    qp.drawText(QPointF(15, h / 2), "Ring broken");
  }
  qp.restore();
}

// Draws one band from below the last node, round the right side and back into the top of the ring.
// The origin is the lower end of the last node, so points further up have negative y.
void GraphHandler::drawClosingArrow(QPainter& qp, double x, double y, double height, ClosingState status) {
  if (status == ClosingState::Open) return;
  const double W = ARROW_WIDTH;
  const double M = RING_CLOSE_MARGIN;
  const double P = ARROW_POINT_HEIGHT;
  // The head's length is added here and taken off again at the tip, which lies at -H + P =
  // -height. With y at 500 and a height of 400 the tip is at 100, the top of the first node.
  const double H = height + P;
  const double head = ARROW_HEAD_INCR * W;
  qp.save();
  qp.translate(x, y);
  qp.setPen(Qt::NoPen);
  qp.setBrush(status == ClosingState::Closed ? ARROW_COLOR : ALERT_COLOR);
  const QPointF points[] = {{-W / 2, 0},         {-W / 2, M + W},      {x + head, M + W}, {x + head, -H - M - W},
                            {-W / 2, -H - M - W}, {-W / 2, -H},         {-head, -H},       {0, -H + P},
                            {head, -H},           {W / 2, -H},          {W / 2, -H - M},   {x + W / 2, -H - M},
                            {x + W / 2, M},       {W / 2, M},           {W / 2, 0}};
  qp.drawPolygon(points, 15);
  if (status == ClosingState::Unknown) {
    qp.setPen(QPen());
    qp.setBrush(Qt::NoBrush);
    qp.drawText(QPointF(15, M / 2), "Unknown ring status");
  }
  qp.restore();
}

bool GraphHandler::autoCompactMode(size_t numDevices) const {
  int64_t threshold = 50;
  try {
    if (const auto value = settings_.getConfig("compact_mode_threshold"); value && value->is_number_integer())
      threshold = value->get<int64_t>();
  } catch (const std::exception&) {
    // Not a whole number: the default.
  }
  // The threshold itself stays uncompacted: with 50, fifty devices give the full graph and
  // fifty-one the compact one.
  return static_cast<int64_t>(numDevices) > threshold;
}

void GraphHandler::setCompactMode(bool mode) {
  // setChecked does not emit clicked, so this does not lead back into toggleCompactMode.
  compactBox_->setChecked(mode);
  // Setting a mode where there was none is no change: no graph was built with another mode, so
  // none has to be rebuilt.
  const bool changed = graphCompactMode_ && *graphCompactMode_ != mode;
  graphCompactMode_ = mode;
  if (changed && hooks_.regenerate) hooks_.regenerate();
}

void GraphHandler::toggleCompactMode() {
  if (!graphCompactMode_) {
    compactBox_->setChecked(false);  // the click changed the box, not the mode
    return;
  }
  // Inverts the stored mode rather than reading the box; setCompactMode then brings the box into
  // line.
  setCompactMode(!*graphCompactMode_);
}

void GraphHandler::graphViewOptions() {
  DSelectRegisters dialog(graphViewRegisters_, settings_, window_);
  dialog.setWindowTitle("Register selection");
  dialog.exec();
  // Without a result the selection stays as it was and nothing is read again.
  if (!dialog.getResult()) return;
  graphViewRegisters_ = *dialog.getResult();
  // The labels hold the register values as text, so a new selection needs a whole new generation
  // rather than a repaint.
  if (hooks_.regenerate) hooks_.regenerate();
}

// update() only schedules a paint, and Qt merges several requests into one, so callers may ask for
// it freely.
void GraphHandler::repaint() { canvas_->update(); }

double GraphHandler::readableZoom() const {
  // The labels use the canvas font; below this zoom their text is too small to read.
  const double fontPixels = QFontInfo(canvas_->font()).pixelSize();
  // A font of 16 pixels gives 8 / 16 = 0.5. One of 10 pixels would give 0.8 and is held at 0.7, as
  // is a font without a usable size.
  return std::min(0.7, fontPixels > 0 ? kReadableLabelPixels / fontPixels : 0.7);
}

void GraphHandler::viewFit() {
  graphZoomFactor_ = 0.7;
  viewportX_ = 0;
  viewportY_ = kNodesTop;
  // A graph no wider than the canvas in graph units keeps the 0.7 set above.
  if (graph_ && maxWidth_ && winWidth_ && *winWidth_ > 0 && *maxWidth_ / *winWidth_ > 1) {
    graphZoomFactor_ = std::max(*winWidth_ / *maxWidth_, readableZoom());
    // Too wide to fit at a readable size: start at the first ring, the rest is a pan away.
    if (*maxWidth_ * graphZoomFactor_ > *winWidth_) viewportX_ = *maxWidth_ / 2 - *winWidth_ / (2 * graphZoomFactor_);
  }
  repaint();
}

// The argument is a factor on the current zoom, not the new zoom.
void GraphHandler::setZoom(double zoom) {
  if (!graph_ || !maxWidth_ || !winWidth_ || *winWidth_ <= 0) return;
  // The width the graph would have on the screen, in canvas widths. A step that would leave the
  // range from 0.2 to 10 is dropped, so the graph can neither vanish nor grow without limit.
  const double ratio = zoom * graphZoomFactor_ * *maxWidth_ / *winWidth_;
  if (ratio > 0.2 && ratio < 10) graphZoomFactor_ *= zoom;
  repaint();
}

void GraphHandler::setViewport(QPointF offset) {
  viewportX_ = offset.x();
  viewportY_ = offset.y();
  repaint();
}

void GraphHandler::reset(bool resetAll) {
  // Has to come before progress_ is cleared, because abort() reaches the running generation
  // through it.
  abort();
  progress_.reset();
  graphZoomFactor_ = 1;
  // A fresh generator, so the result of the old run can no longer be fetched. The graph on the
  // screen stays until the next renderGraph.
  generator_ = std::make_shared<GraphGenerator>(&settings_);
  lastx_ = 0;
  lasty_ = 0;
  if (resetAll) {
    graphViewRegisters_.clear();
    // With no mode stored, the next generation chooses one by the number of devices again.
    graphCompactMode_.reset();
    compactBox_->setChecked(false);
  }
}

bool GraphHandler::eventFilter(QObject* watched, QEvent* event) {
  if (watched != canvas_) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Paint: {
      QPainter painter(canvas_);
      // Fills the whole canvas, since Qt does not clear it for an opaque widget and old pixels
      // would otherwise remain.
      painter.fillRect(canvas_->rect(), canvas_->palette().color(QPalette::Base));
      paintGraph(painter, canvas_->size());
      return true;
    }
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      mousePress(mouse->localPos(), mouse->globalPos());
      return true;
    }
    case QEvent::MouseMove: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // Moving without a button held is not a drag; the event goes on to the widget.
      if (mouse->buttons() == Qt::NoButton) return false;
      // The graph follows the pointer: screen pixels are graph units over the zoom.
      viewportX_ += (mouse->localPos().x() - lastx_) / graphZoomFactor_;
      viewportY_ += (mouse->localPos().y() - lasty_) / graphZoomFactor_;
      // The next move is measured from here, so the steps add up to the whole drag.
      lastx_ = mouse->localPos().x();
      lasty_ = mouse->localPos().y();
      repaint();
      return true;
    }
    case QEvent::Wheel:
      wheel(static_cast<QWheelEvent*>(event));
      return true;
    case QEvent::KeyPress:
      return keyPress(static_cast<QKeyEvent*>(event));
    case QEvent::FocusIn:
    case QEvent::FocusOut:
      // The keyboard frame depends on the focus, so it has to appear or vanish. The widget still
      // gets the event for its own handling.
      repaint();
      return false;
    default:
      return QObject::eventFilter(watched, event);
  }
}

void GraphHandler::wheel(QWheelEvent* event) {
  QPointF delta = event->pixelDelta();
  // Many mice report no pixel distance, and then the angle stands in for it.
  if (delta.isNull()) delta = event->angleDelta();
  const Qt::KeyboardModifiers modifiers = event->modifiers();
  // Compares the whole set of modifiers, so Ctrl together with Shift pans instead of zooming.
  if (modifiers == Qt::ControlModifier || modifiers == Qt::AltModifier) {
    // Both axes are added because Qt may report a wheel turned with Alt held as horizontal.
    const double sum = delta.x() + delta.y();
    if (sum < 0 && graphZoomFactor_ < 4) {
      setZoom(0.9);
    } else if (sum > 0) {
      setZoom(1.1);
    }
  } else {
    viewportX_ += delta.x() / graphZoomFactor_;
    viewportY_ += delta.y() / graphZoomFactor_;
    lastx_ = event->position().x();
    lasty_ = event->position().y();
  }
  repaint();
}

void GraphHandler::mousePress(const QPointF& at, const QPoint& global) {
  // Stored before the search, so a press beside the images is the starting point of a drag.
  lastx_ = at.x();
  lasty_ = at.y();
  // The menu runs its own event loop, in which a repaint renews the painted nodes.
  dedar::DevicePtr hit;
  // Copies the device out and leaves the loop before the menu opens, as the list may be rebuilt
  // while the menu is up.
  for (const auto& painted : deviceObjects_) {
    if (painted.clickedImage(at.x(), at.y())) {
      hit = painted.device;
      break;
    }
  }
  if (!hit) return;
  lastClickedDevice_ = hit;
  contextMenu(global);
}

bool GraphHandler::keyPress(QKeyEvent* event) {
  if (columns_.empty()) return false;
  currentRing_ = std::min(currentRing_, columns_.size() - 1);
  const size_t count = columns_[currentRing_].nodes.size();
  switch (event->key()) {
    case Qt::Key_Left:
      if (currentRing_ > 0) --currentRing_;
      break;
    case Qt::Key_Right:
      if (currentRing_ + 1 < columns_.size()) ++currentRing_;
      break;
    case Qt::Key_Up:
      if (currentNode_ > 0) --currentNode_;
      break;
    case Qt::Key_Down:
      if (currentNode_ + 1 < count) ++currentNode_;
      break;
    case Qt::Key_F10:
      // Of the F10 combinations, Shift+F10 alone opens the menu, as the menu key does.
      if (event->modifiers() != Qt::ShiftModifier) return false;
      [[fallthrough]];
    case Qt::Key_Menu: {
      if (count == 0) return true;
      currentNode_ = std::min(currentNode_, count - 1);
      const NodeLayout& node = columns_[currentRing_].nodes[currentNode_];
      // The middle of the canvas is the fallback for a node that is scrolled out of view and so
      // was not painted.
      QPoint at = canvas_->rect().center();
      for (const auto& painted : deviceObjects_) {
        if (painted.device == node.device)
          at = QPointF(painted.x + painted.imageSize.width() * painted.s / 2, painted.y).toPoint();
      }
      // The menu's actions take their device from here, just as after a click.
      lastClickedDevice_ = node.device;
      contextMenu(canvas_->mapToGlobal(at));
      return true;
    }
    default:
      return false;
  }
  // The new ring may be shorter: going from node index 6 to a ring of three devices drawn singly
  // lands on index 2. An empty ring gives 0.
  currentNode_ = std::min(currentNode_, columns_[currentRing_].nodes.empty() ? 0 : columns_[currentRing_].nodes.size() - 1);
  repaint();
  return true;
}

// Needs lastClickedDevice_ to be set, which both callers do just before.
void GraphHandler::contextMenu(const QPoint& global) {
  const auto& device = lastClickedDevice_;
  spdlog::debug("Device menu for {}", device->getUid().value_or(device->ip()));
  QMenu menu(canvas_);
  menu.setAccessibleName("Device menu");
  // This first entry is a heading with the device's name and kind; no task is connected to it.
  menu.addAction(QString::fromStdString(device->getUid().value_or(device->ip())) + " (" +
                 QString::fromStdString(device->devType()).toUpper() + ")");
  menu.addSeparator();
  const auto entry = [&](const QString& text, bool available, void (GraphHandler::*task)()) {
    QAction* action = menu.addAction(text, this, task);
    // An action whose hook was not supplied stays visible but greyed out.
    action->setEnabled(available);
  };
  entry("Show in device list", bool(hooks_.showInDeviceList), &GraphHandler::showInDeviceList);
  entry("Read from...", bool(hooks_.readFrom), &GraphHandler::readFrom);
  entry("Write to...", bool(hooks_.writeTo), &GraphHandler::writeTo);
  entry("Firmware Update...", bool(hooks_.FWUpdate), &GraphHandler::FWUpdate);
  entry("Restart CPU...", bool(hooks_.restartCPU), &GraphHandler::restartCPU);
  // Returns after the menu has closed, which is why the menu can live on the stack.
  menu.exec(global);
}

// Wraps the device in a list of one, the form these hooks take. An unset hook or a missing device
// makes the call do nothing.
void GraphHandler::callWithLastDevice(const std::function<void(const Devices&)>& task) {
  if (task && lastClickedDevice_) task(Devices{lastClickedDevice_});
}

void GraphHandler::showInDeviceList() {
  if (hooks_.showInDeviceList && lastClickedDevice_) hooks_.showInDeviceList(lastClickedDevice_);
}
void GraphHandler::readFrom() { callWithLastDevice(hooks_.readFrom); }
void GraphHandler::writeTo() { callWithLastDevice(hooks_.writeTo); }
void GraphHandler::FWUpdate() { callWithLastDevice(hooks_.FWUpdate); }
void GraphHandler::restartCPU() { callWithLastDevice(hooks_.restartCPU); }

}  // namespace tkmt
