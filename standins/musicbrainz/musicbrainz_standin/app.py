"""Routing: the control API, the web service, the cover art, and the rules that answer in
their place; the log of every service request."""

from catalogue_standin.app import State, control, ruled
from catalogue_standin.web import Answer

from . import coverart, ws


class App:
    def __init__(self, base):
        self.base = base
        self.state = State()

    def answer(self, request):
        if request.path.startswith("/_control/"):
            return control(self.state, request)
        if request.path.startswith("/coverart/image/"):
            return coverart.image(request)
        self.state.record(request)
        rule = self.state.take_rule(request)
        if rule is not None:
            return ruled(rule)
        if request.path.startswith("/ws/2/"):
            return ws.handle(request)
        if request.path.startswith("/coverart/"):
            return coverart.handle(request)
        return Answer(404, b"404 page not found\n", "text/plain; charset=utf-8")
