// The floor under a hidden Sonvara's cost: a Qt program that does nothing
// but wake every 33 ms, with its one window hidden as Sonvara's is in the
// tray. bench/desktop measures it beside Sonvara, so the figure for the
// hidden program can be read against what the tick alone costs here.

#include <QApplication>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.resize(400, 420);
    window.show();
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [] {});
    tick.start(33);
    QTimer::singleShot(500, &window, &QWidget::hide);
    return QApplication::exec();
}
