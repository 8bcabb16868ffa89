"""The viewer: wire traces and results databases as static HTML pages.

    palisk view session.jsonl --out session.html
    palisk view results.db --out pages/
"""

from .render import build_timeline, render_index, render_trace, write_database_pages, write_trace_page

__all__ = ["build_timeline", "render_trace", "render_index", "write_trace_page", "write_database_pages"]
