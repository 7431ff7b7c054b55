"""The one exception type of the binding."""


class HalvoError(Exception):
    """A halvo_server call failed (its C function returned its failure value).

    function names the C function when the failure came from one, else None.
    """

    def __init__(self, message, function=None):
        super().__init__(message)
        self.function = function
