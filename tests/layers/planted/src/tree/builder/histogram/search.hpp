// Internal to `tree`.
#pragma once
