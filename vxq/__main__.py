"""Entry point of `python -m vxq`."""
import sys

from vxq.cli import main

sys.exit(main())
