<?php
namespace Illuminate\Foundation;
class Application {
    const VERSION = '10.48.4';
}
