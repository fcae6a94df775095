// Gives a widget the object name that tests and style sheets find it by, and
// returns it, so that a window's layout can be written as one expression.
#pragma once

#include <QLatin1String>

template <typename T>
T* Named(T* widget, const char* name) {
    widget->setObjectName(QLatin1String(name));
    return widget;
}
