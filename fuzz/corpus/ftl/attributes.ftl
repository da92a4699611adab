html-btnCloseOpenInApp =
    .title = Закрыть
    .aria-label = Закрыть
