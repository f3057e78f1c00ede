// Speaks as logind on a private bus standing in for the system bus
// (DBUS_SYSTEM_BUS_ADDRESS): owns the name org.freedesktop.login1, prints
// "ready", then for every line "wake" on standard input sends the resume
// notification, PrepareForSleep(true) followed by PrepareForSleep(false),
// and prints "sent". Ends at the end of its input.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

bool send_prepare_for_sleep(QDBusConnection& bus, bool start) {
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("PrepareForSleep"));
    signal << start;
    return bus.send(signal);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || !bus.registerService(QStringLiteral("org.freedesktop.login1"))) {
        std::fprintf(stderr, "logind stand-in: cannot own org.freedesktop.login1 on the bus\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
        if (line != "wake") continue;
        if (!send_prepare_for_sleep(bus, true) || !send_prepare_for_sleep(bus, false)) return 1;
        // A call answered by the bus: both signals have left by then.
        (void)bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1"));
        std::printf("sent\n");
        std::fflush(stdout);
    }
    return 0;
}
