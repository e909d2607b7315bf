// The relay workers that deliver spooled mail to other hosts.
#pragma once

void StartRelayWorkers();
