"""Griffe extension for the docs build: docstrings keep the reST roles that help() shows
plainly (:meth:`close`); the site shows them as code."""

import re

import griffe

_ROLE = re.compile(r":(?:meth|attr|class|func|mod|data|exc|obj):`~?([^`]+)`")


class SphinxRoles(griffe.Extension):
    def on_object(self, *, obj, **kwargs):
        if obj.docstring is not None:
            obj.docstring.value = _ROLE.sub(r"`\1`", obj.docstring.value)
