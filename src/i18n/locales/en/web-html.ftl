html-btnCloseOpenInApp =
    .title = Close
    .aria-label = Close
