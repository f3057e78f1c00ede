// Test entry point for the Windows code paths: one QApplication on the
// platform's own plugin (qwindows), so that windows are real HWNDs that
// receive posted messages.

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
