// How the demonstration forms look and follow their size: the font both
// forms use, drop-down lists whose text gets the room of their narrow
// width, and anchors that keep controls at their distances from the form's
// edges as the user resizes it.
#pragma once

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFont>
#include <QObject>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleOptionComplex>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace Demo {

// Tahoma where it is installed, else DejaVu Sans (what a stock desktop
// offers for Tahoma); at 10 pixels every caption and value fits the forms'
// controls at their places and sizes, which were drawn for Tahoma 8 pt.
inline QFont FormFont()
{
  QFont font;
  font.setFamilies({"Tahoma", "DejaVu Sans"});
  font.setPixelSize(10);
  return font;
}

// A button of a row placed every 74 pixels: 74 wide, so that neighbours
// meet without sharing a pixel.
inline QPushButton* Button(QWidget* AParent, const char* ACaption, int x, int y, bool AEnabled = true)
{
  auto* b = new QPushButton(ACaption, AParent);
  b->setGeometry(x, y, 74, 25);
  b->setEnabled(AEnabled);
  return b;
}

// The platform style with a slimmer drop-down button, so that a 57-pixel
// list still shows its longest item whole.
class TDropDownStyle : public QProxyStyle {
public:
  static constexpr int CArrowWidth = 11;

  QRect subControlRect(ComplexControl AControl, const QStyleOptionComplex* AOption, SubControl ASub,
                       const QWidget* AWidget) const override
  {
    if (AControl != CC_ComboBox || (ASub != SC_ComboBoxArrow && ASub != SC_ComboBoxEditField))
      return QProxyStyle::subControlRect(AControl, AOption, ASub, AWidget);
    const QRect r = AOption->rect;
    const QRect part = ASub == SC_ComboBoxArrow
                           ? QRect(r.right() - CArrowWidth, r.top(), CArrowWidth, r.height())
                           : QRect(r.left() + 2, r.top() + 2, r.width() - CArrowWidth - 3, r.height() - 4);
    return visualRect(AOption->direction, r, part);
  }

  // One for the process, made with the first list and gone with the application.
  static TDropDownStyle* Instance()
  {
    static TDropDownStyle* style = [] {
      auto* s = new TDropDownStyle;
      s->setParent(qApp);
      return s;
    }();
    return style;
  }
};

// The edges a control keeps its distance from as the form is resized.
// Anchored on both sides of an axis it grows; on the far side only it moves.
class TAnchors : public QObject {
public:
  explicit TAnchors(QWidget* AForm) : QObject(AForm), FForm(AForm), FDesignSize(AForm->size())
  {
    AForm->installEventFilter(this);
  }

  // The control's distances are those at the form's design size.
  void Add(QWidget* AControl, Qt::Edges AEdges) { FItems.push_back({AControl, AControl->geometry(), AEdges}); }

protected:
  bool eventFilter(QObject* AObject, QEvent* AEvent) override
  {
    if (AObject == FForm && AEvent->type() == QEvent::Resize) Apply();
    return false;
  }

private:
  struct TItem {
    QWidget* Control;
    QRect Design;
    Qt::Edges Edges;
  };

  // One axis: the new start and length of a control.
  static void Follow(bool ANear, bool AFar, int ADelta, int ADesignStart, int ADesignLength, int ALength,
                     int& AStart, int& ANewLength)
  {
    AStart = ANear || !AFar ? ADesignStart : ADesignStart + ADelta;
    ANewLength = ANear && AFar ? std::max(0, ADesignLength + ADelta) : ALength;
  }

  void Apply()
  {
    const int dx = FForm->width() - FDesignSize.width();
    const int dy = FForm->height() - FDesignSize.height();
    for (const TItem& item : FItems) {
      int x, y, w, h;
      // A control sized to its text (a label) keeps its current size.
      Follow(item.Edges & Qt::LeftEdge, item.Edges & Qt::RightEdge, dx, item.Design.x(), item.Design.width(),
             item.Control->width(), x, w);
      Follow(item.Edges & Qt::TopEdge, item.Edges & Qt::BottomEdge, dy, item.Design.y(), item.Design.height(),
             item.Control->height(), y, h);
      item.Control->setGeometry(x, y, w, h);
    }
  }

  QWidget* FForm;
  QSize FDesignSize;
  std::vector<TItem> FItems;
};

inline constexpr Qt::Edges CAllSides = Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge | Qt::BottomEdge;
inline constexpr Qt::Edges CLeftBottom = Qt::LeftEdge | Qt::BottomEdge;

} // namespace Demo
