"""The dashboard on its real address, 127.0.0.1:9222, as the shell starts it.

This test binds the shared port; CTest runs it under the port9222 lock.
"""

from __future__ import annotations

import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from backend_support import DASHBOARD, BACKEND, Dashboard, DataDir, wait_for_exit  # noqa: E402


class DefaultPortTest(unittest.TestCase):
    def test_serves_on_9222_and_a_second_copy_fails_fast(self):
        data = DataDir()
        data.init_db()
        first = Dashboard(data, port=None)
        try:
            self.assertEqual(first.port, 9222)
            status, _, body = first.request("GET", "/help")
            self.assertEqual(status, 200)
            self.assertIn(b"<title>Help", body)

            second = subprocess.Popen([sys.executable, str(DASHBOARD), "--no-open"], cwd=BACKEND,
                                      env=data.environ(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            status = wait_for_exit(second, 10)
            if status is None:
                second.kill()
            err = second.communicate()[1]
            self.assertNotIn(status, (None, 0))
            self.assertIn("127.0.0.1:9222", err)
            self.assertIn("already in use", err)
        finally:
            first.stop()
            data.cleanup()


if __name__ == "__main__":
    unittest.main()
